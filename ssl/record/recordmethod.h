// The record-layer method table: what a connection's record front end calls
// on one record-layer instance (one direction, one protection level).  The
// front end never reaches into an instance; everything goes through these
// operations.  The TLS method lives in methods/tls_common.cpp.
#pragma once

#include <kovrel/bio.h>
#include <kovrel/evp.h>
#include <kovrel/params.h>

#include <cstddef>
#include <cstdint>

struct KVRL_RECORD_LAYER;

namespace kvrl::record {

// Result codes of record-layer operations.
inline constexpr int kSuccess = 1;
inline constexpr int kRetry = 0;
inline constexpr int kNonFatal = -1;  // the record or datagram is dropped
inline constexpr int kFatal = -2;     // the alert to send is get_alert_code()
inline constexpr int kEof = -3;

// Protection levels and directions.
inline constexpr int kLevelNone = 0;
inline constexpr int kLevelEarly = 1;
inline constexpr int kLevelHandshake = 2;
inline constexpr int kLevelApplication = 3;
inline constexpr int kRead = 0;
inline constexpr int kWrite = 1;

// Versions the record layer knows besides the wire numbers.
inline constexpr int kTlsAnyVersion = 0x10000;
inline constexpr int kDtlsAnyVersion = 0x1FFFF;

// Content types.
inline constexpr uint8_t kChangeCipherSpec = 20;
inline constexpr uint8_t kAlert = 21;
inline constexpr uint8_t kHandshake = 22;
inline constexpr uint8_t kApplicationData = 23;

// Sizes (RFC 5246 section 6.2, RFC 8446 section 5.2).
inline constexpr size_t kMaxPlaintext = 16384;
inline constexpr size_t kMaxTls12Ciphertext = 16384 + 320;
inline constexpr size_t kMaxTls13Ciphertext = 16384 + 256;
inline constexpr size_t kMaxPipelines = 32;
inline constexpr size_t kMaxEmptyRecords = 32;
inline constexpr size_t kHeaderLength = 5;
inline constexpr size_t kEarlyDataOverhead = 104;

// Option and mode bits the record layer reads.
inline constexpr uint64_t kOptionCleanseBuffers = 0x2;
inline constexpr uint64_t kOptionNoEmptyFragments = 0x800;
inline constexpr uint32_t kModeMovableWriteBuffer = 0x2;
inline constexpr uint32_t kModeReleaseBuffers = 0x10;

// The MAC key type that means HMAC.
inline constexpr int kMacTypeHmac = 855;

}  // namespace kvrl::record

// Callback identifiers of the dispatch list given at creation.
enum {
    KVRL_RLCB_SKIP_EARLY_DATA = 1,
    KVRL_RLCB_MSG_TRACE = 2,
    KVRL_RLCB_SECURITY = 3,
    KVRL_RLCB_PADDING = 4,
    KVRL_RLCB_NEXT_DATAGRAM = 5,
    KVRL_RLCB_RELEASE_DATAGRAM = 6,
    KVRL_RLCB_WAIT_DATAGRAM = 7,
};

// One entry of the callback dispatch list; the list ends with id 0.
struct KVRL_RLCB_ENTRY {
    int id;
    void (*fn)(void);
};

using kvrl_rlcb_skip_early_data_fn = int (*)(void *arg);
using kvrl_rlcb_msg_trace_fn = void (*)(int write, int version, int content_type, const void *buf, size_t len,
                                        void *arg);
using kvrl_rlcb_security_fn = int (*)(void *arg, int op, int bits, int nid, void *other);
using kvrl_rlcb_padding_fn = size_t (*)(void *arg, int content_type, size_t len);

// One record to write.
struct TLS_WRITE_TEMPLATE {
    uint8_t type;
    int version;
    uint64_t epoch;
    uint64_t seq_num;
    const unsigned char *buf;
    size_t buffer_length;
};

// The 33 operations, in this order; a null entry is skipped by the caller.
// Keys never change inside an instance: new keys mean a new instance.
struct KVRL_RECORD_LAYER_METHOD {
    int (*new_record_layer)(KVRL_LIB_CTX *libctx, const char *propq, int version, int role, int direction, int level,
                            uint64_t epoch, const unsigned char *secret, size_t secret_len, const unsigned char *snkey,
                            const unsigned char *key, size_t key_len, const unsigned char *iv, size_t iv_len,
                            const unsigned char *mackey, size_t mackey_len, const EVP_CIPHER *snciph,
                            const EVP_CIPHER *ciph, size_t taglen, int mactype, const EVP_MD *md, const void *comp,
                            const EVP_MD *kdfdigest, BIO *prev, BIO *transport, BIO *next, int use_datagram_callbacks,
                            const KVRL_PARAM *settings, const KVRL_PARAM *options, const KVRL_RLCB_ENTRY *fns,
                            void *cbarg, void *rlarg, KVRL_RECORD_LAYER **out);
    int (*free)(KVRL_RECORD_LAYER *rl);
    int (*unprocessed_read_pending)(KVRL_RECORD_LAYER *rl);
    int (*processed_read_pending)(KVRL_RECORD_LAYER *rl);
    size_t (*app_data_pending)(KVRL_RECORD_LAYER *rl);
    size_t (*get_max_records)(KVRL_RECORD_LAYER *rl, uint8_t type, size_t len, size_t maxfrag, size_t *preffrag);
    int (*write_records)(KVRL_RECORD_LAYER *rl, TLS_WRITE_TEMPLATE *templates, size_t count);
    int (*retry_write_records)(KVRL_RECORD_LAYER *rl);
    int (*read_record)(KVRL_RECORD_LAYER *rl, void **rechandle, int *version, uint8_t *type, const unsigned char **data,
                       size_t *datalen, uint64_t *epoch, unsigned char *seq_num);
    int (*release_record)(KVRL_RECORD_LAYER *rl, void *rechandle, size_t length);
    int (*get_alert_code)(KVRL_RECORD_LAYER *rl);
    int (*set1_bio)(KVRL_RECORD_LAYER *rl, BIO *bio);
    int (*set_peer_address)(KVRL_RECORD_LAYER *rl, const void *addr);
    void (*set_use_datagram_callbacks)(KVRL_RECORD_LAYER *rl, int flag);
    int (*set_protocol_version)(KVRL_RECORD_LAYER *rl, int version);
    void (*set_plain_alerts)(KVRL_RECORD_LAYER *rl, int allow);
    void (*set_first_handshake)(KVRL_RECORD_LAYER *rl, int first);
    void (*set_max_pipelines)(KVRL_RECORD_LAYER *rl, size_t max_pipelines);
    void (*set_in_handshake)(KVRL_RECORD_LAYER *rl, int in_handshake);
    void (*get_state)(KVRL_RECORD_LAYER *rl, const char **shortstr, const char **longstr);
    int (*set_options)(KVRL_RECORD_LAYER *rl, const KVRL_PARAM *options);
    const void *(*get_compression)(KVRL_RECORD_LAYER *rl);
    void (*set_max_frag_len)(KVRL_RECORD_LAYER *rl, size_t max_frag_len);
    size_t (*get_max_record_overhead)(KVRL_RECORD_LAYER *rl);
    int (*increment_sequence_ctr)(KVRL_RECORD_LAYER *rl);
    int (*get_sequence)(KVRL_RECORD_LAYER *rl, uint64_t *seq);
    int (*set_sequence)(KVRL_RECORD_LAYER *rl, uint64_t seq);
    int (*get_epoch)(KVRL_RECORD_LAYER *rl, uint64_t *epoch);
    void (*set_record_space_limit)(KVRL_RECORD_LAYER *rl, size_t limit);
    size_t (*buffered_record_count)(KVRL_RECORD_LAYER *rl);
    int (*alloc_buffers)(KVRL_RECORD_LAYER *rl);
    int (*free_buffers)(KVRL_RECORD_LAYER *rl);
    int (*retain_older_layer)(KVRL_RECORD_LAYER *rl, KVRL_RECORD_LAYER *old);
};

// The TLS record-layer method (TLS 1.0-1.3 and the version-negotiation
// instances).
extern const KVRL_RECORD_LAYER_METHOD kvrl_tls_record_method;
// The DTLS record-layer method (DTLS 1.0, 1.2, 1.3 and the version-flexible
// instances): epochs, replay protection, next-epoch buffering, the DTLS 1.3
// unified header.
extern const KVRL_RECORD_LAYER_METHOD kvrl_dtls_record_method;

// The connection's record front end makes its version-flexible write
// instance on the first write; this makes it earlier when there is none
// (a handshake failing before it wrote anything still sends its alert):
// 1, or 0 when it cannot be made.
struct ssl_connection_st;
