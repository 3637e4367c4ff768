// The handshake's types that the connection record embeds or names: the
// states and the driver's results, the message types and the values of
// the handshake's connection fields, the state-machine record `SSL_STATEM`,
// the extension table's row indices and a certificate record's list of
// custom extensions.  ssl_local.h includes this header; the handshake's
// operations and its other records are in statem_local.h.
#ifndef KOVREL_SSL_STATEM_TYPES_H
#define KOVREL_SSL_STATEM_TYPES_H

#include <kovrel/ssl.h>

#include <cstddef>
#include <cstdint>

struct SSL_CUSTOM_EXT;

// ---- States, results and message types ----

// The handshake states; the numbers are those the state queries report.
// CR/CW: the client reads/writes the message, SR/SW: the server.
enum SSL_HANDSHAKE_STATE : int32_t {
    HS_BEFORE = 0,
    HS_OK = 1,
    HS_CR_HELLO_VERIFY_REQUEST = 2,
    HS_CR_SERVER_HELLO = 3,
    HS_CR_CERT = 4,
    HS_CR_COMP_CERT = 5,
    HS_CR_CERT_STATUS = 6,
    HS_CR_KEY_EXCH = 7,
    HS_CR_CERT_REQ = 8,
    HS_CR_SERVER_DONE = 9,
    HS_CR_SESSION_TICKET = 10,
    HS_CR_CHANGE = 11,
    HS_CR_FINISHED = 12,
    HS_CW_CLIENT_HELLO = 13,
    HS_CW_CERT = 14,
    HS_CW_COMP_CERT = 15,
    HS_CW_KEY_EXCH = 16,
    HS_CW_CERT_VERIFY = 17,
    HS_CW_CHANGE = 18,
    HS_CW_NEXT_PROTO = 19,
    HS_CW_FINISHED = 20,
    HS_SW_HELLO_REQ = 21,
    HS_SR_CLIENT_HELLO = 22,
    HS_SW_HELLO_VERIFY_REQUEST = 23,
    HS_SW_SERVER_HELLO = 24,
    HS_SW_CERT = 25,
    HS_SW_COMP_CERT = 26,
    HS_SW_KEY_EXCH = 27,
    HS_SW_CERT_REQ = 28,
    HS_SW_SERVER_DONE = 29,
    HS_SR_CERT = 30,
    HS_SR_COMP_CERT = 31,
    HS_SR_KEY_EXCH = 32,
    HS_SR_CERT_VERIFY = 33,
    HS_SR_NEXT_PROTO = 34,
    HS_SR_CHANGE = 35,
    HS_SR_FINISHED = 36,
    HS_SW_SESSION_TICKET = 37,
    HS_SW_CERT_STATUS = 38,
    HS_SW_CHANGE = 39,
    HS_SW_FINISHED = 40,
    HS_SW_ENCRYPTED_EXTENSIONS = 41,
    HS_CR_ENCRYPTED_EXTENSIONS = 42,
    HS_CR_CERT_VERIFY = 43,
    HS_SW_CERT_VERIFY = 44,
    HS_CR_HELLO_REQ = 45,
    HS_SW_KEY_UPDATE = 46,
    HS_CW_KEY_UPDATE = 47,
    HS_SR_KEY_UPDATE = 48,
    HS_CR_KEY_UPDATE = 49,
    HS_EARLY_DATA = 50,
    HS_PENDING_EARLY_DATA_END = 51,
    HS_CW_END_OF_EARLY_DATA = 52,
    HS_SR_END_OF_EARLY_DATA = 53,
    HS_CR_ACK = 54,
    HS_CW_ACK = 55,
    HS_SR_ACK = 56,
    HS_SW_ACK = 57,
};
constexpr int32_t HS_STATE_COUNT = 58;

enum STATEM_MSG_FLOW : int32_t {
    MSG_FLOW_UNSET = 0,  // never started, or reset
    MSG_FLOW_FAILED = 1,
    MSG_FLOW_READING = 2,
    MSG_FLOW_WRITING = 3,
    MSG_FLOW_DONE = 4,
};

enum STATEM_WRITE_PHASE : int32_t {
    WRITE_PHASE_TRANSITION = 0,
    WRITE_PHASE_PRE_WORK = 1,
    WRITE_PHASE_SEND = 2,
    WRITE_PHASE_POST_WORK = 3,
};

enum STATEM_READ_STEP : int32_t {
    READ_STEP_HEADER = 0,
    READ_STEP_BODY = 1,
    READ_STEP_POST_PROCESS = 2,
};

enum STATEM_WORK_RESULT : int32_t {
    WORK_RESULT_ERROR = 0,
    WORK_RESULT_FINISHED_STOP = 1,      // the handshake or exchange ends
    WORK_RESULT_FINISHED_CONTINUE = 2,  // go on in the same direction
    WORK_RESULT_FINISHED_SWAP = 3,      // turn to the other direction
    WORK_RESULT_MORE_A = 4,             // blocked: call again at this stage
    WORK_RESULT_MORE_B = 5,
    WORK_RESULT_MORE_C = 6,
};

enum STATEM_WRITE_STEP : int32_t {
    WRITE_STEP_ERROR = 0,
    WRITE_STEP_CONTINUE = 1,  // a new write state was chosen
    WRITE_STEP_FINISHED = 2,  // nothing more to write in this flight
};

enum STATEM_MSG_RESULT : int32_t {
    MSG_RESULT_ERROR = 0,
    MSG_RESULT_FINISHED_READING = 1,
    MSG_RESULT_CONTINUE_PROCESSING = 2,
    MSG_RESULT_CONTINUE_READING = 3,
};

enum STATEM_CONSTRUCT_RESULT : int32_t {
    CONSTRUCT_ERROR = 0,
    CONSTRUCT_SUCCESS = 1,
    CONSTRUCT_DONT_SEND = 2,
};

enum STATEM_SUB_RESULT : int32_t {
    SUB_RESULT_ERROR = 0,  // failure or blocked I/O
    SUB_RESULT_FINISHED = 1,
    SUB_RESULT_END_HANDSHAKE = 2,
};

// Handshake message types (RFC 8446 section 4, RFC 5246 section 7.4, RFC
// 6347 section 4.3.2), and the pseudo types handed between the driver and
// the role functions.
constexpr int MT_HELLO_REQUEST = 0;
constexpr int MT_CLIENT_HELLO = 1;
constexpr int MT_SERVER_HELLO = 2;  // also HelloRetryRequest
constexpr int MT_HELLO_VERIFY_REQUEST = 3;
constexpr int MT_NEW_SESSION_TICKET = 4;
constexpr int MT_END_OF_EARLY_DATA = 5;
constexpr int MT_ENCRYPTED_EXTENSIONS = 8;
constexpr int MT_CERTIFICATE = 11;
constexpr int MT_SERVER_KEY_EXCHANGE = 12;
constexpr int MT_CERTIFICATE_REQUEST = 13;
constexpr int MT_SERVER_DONE = 14;
constexpr int MT_CERTIFICATE_VERIFY = 15;
constexpr int MT_CLIENT_KEY_EXCHANGE = 16;
constexpr int MT_FINISHED = 20;
constexpr int MT_CERTIFICATE_STATUS = 22;
constexpr int MT_KEY_UPDATE = 24;
constexpr int MT_COMPRESSED_CERTIFICATE = 25;
constexpr int MT_NEXT_PROTO = 67;
constexpr int MT_MESSAGE_HASH = 254;
constexpr int MT_NONE = -1;                 // nothing to write; leave the ACK state
constexpr int MT_CHANGE_CIPHER_SPEC = 257;  // a received ChangeCipherSpec record
constexpr int MT_DTLS13_ACK = 294;          // a DTLS 1.3 ACK record

// Handshake header lengths.
constexpr size_t SSL3_HM_HEADER_LENGTH = 4;
constexpr size_t DTLS1_HM_HEADER_LENGTH = 12;
// The first size of the handshake message buffer, and the most the body
// buffer grows beyond what the peer has delivered.
constexpr size_t STATEM_MESSAGE_CHUNK = 16384;

// Values of the info callback's second argument.
constexpr int INFO_LOOP = 0x01;
constexpr int INFO_EXIT = 0x02;
constexpr int INFO_READ = 0x04;
constexpr int INFO_WRITE = 0x08;
constexpr int INFO_HANDSHAKE_START = 0x10;
constexpr int INFO_HANDSHAKE_DONE = 0x20;
constexpr int INFO_CONNECT = 0x1000;
constexpr int INFO_ACCEPT = 0x2000;
constexpr int INFO_ALERT = 0x4000;
constexpr int INFO_CONNECT_LOOP = 0x1001;
constexpr int INFO_CONNECT_EXIT = 0x1002;
constexpr int INFO_ACCEPT_LOOP = 0x2001;
constexpr int INFO_ACCEPT_EXIT = 0x2002;
constexpr int INFO_READ_ALERT = 0x4004;
constexpr int INFO_WRITE_ALERT = 0x4008;

// Bits of the connection's protocol flag word (s3_flags, tls_state.flags).
constexpr uint32_t S3FLAG_CCS_OK = 0x80;          // a ChangeCipherSpec may arrive now
constexpr uint32_t S3FLAG_NO_CERT_VERIFY = 0x10;  // no CertificateVerify after the client certificate
constexpr uint32_t S3FLAG_EMS_USED = 0x200;       // extended master secret in use
constexpr uint32_t S3FLAG_STATELESS = 0x800;      // a stateless HelloRetryRequest was sent
constexpr uint32_t S3FLAG_QUIC = 0x2000;          // the handshake is carried by QUIC
constexpr uint32_t S3FLAG_ETM_READ = 0x100;       // records read are encrypt-then-MAC
constexpr uint32_t S3FLAG_ETM_WRITE = 0x400;      // records written are encrypt-then-MAC

// hrr_state.
constexpr int32_t HRR_NOT_SEEN = 0;
constexpr int32_t HRR_RECEIVED = 1;  // server: pending
constexpr int32_t HRR_ANSWERED = 2;  // server: done

// early_data_state: the application's early-data progress.
constexpr int32_t EARLY_PROGRESS_NONE = 0;
constexpr int32_t EARLY_PROGRESS_CONNECT_RETRY = 1;
constexpr int32_t EARLY_PROGRESS_CONNECTING = 2;
constexpr int32_t EARLY_PROGRESS_WRITE_RETRY = 3;
constexpr int32_t EARLY_PROGRESS_WRITING = 4;
constexpr int32_t EARLY_PROGRESS_WRITE_FLUSH = 5;
constexpr int32_t EARLY_PROGRESS_UNAUTH_WRITING = 6;
constexpr int32_t EARLY_PROGRESS_DONE_WRITING = 7;
constexpr int32_t EARLY_PROGRESS_ACCEPT_RETRY = 8;
constexpr int32_t EARLY_PROGRESS_ACCEPTING = 9;
constexpr int32_t EARLY_PROGRESS_READ_RETRY = 10;
constexpr int32_t EARLY_PROGRESS_READING = 11;
constexpr int32_t EARLY_PROGRESS_DONE_READING = 12;

// early_data_outcome.
constexpr int32_t EARLY_OUTCOME_NOT_SENT = 0;
constexpr int32_t EARLY_OUTCOME_REJECTED = 1;
constexpr int32_t EARLY_OUTCOME_ACCEPTED = 2;

// pha_state: post-handshake authentication.
constexpr int32_t PHA_NONE = 0;
constexpr int32_t PHA_OFFERED = 1;          // client: the extension was sent
constexpr int32_t PHA_OFFER_RECEIVED = 2;   // server: the client offered it
constexpr int32_t PHA_REQUEST_PENDING = 3;  // server: a request is to be sent
constexpr int32_t PHA_REQUESTED = 4;        // a post-handshake request is outstanding

// cert_request_state.
constexpr int32_t CERT_REQ_NONE = 0;
constexpr int32_t CERT_REQ_SEND = 1;   // requested, one will be sent
constexpr int32_t CERT_REQ_EMPTY = 2;  // requested, none will be sent

// The server's downgrade decision (RFC 8446 section 4.1.3).
constexpr int DOWNGRADE_NONE = 0;
constexpr int DOWNGRADE_TO_1_2 = 1;
constexpr int DOWNGRADE_TO_1_1 = 2;

// ---- The state-machine record ----

using STATEM_MUTATE_HOOK = int (*)(const unsigned char *msg_in, size_t in_len, unsigned char **msg_out, size_t *out_len,
                                   void *arg);
using STATEM_MUTATE_DONE_HOOK = void (*)(void *arg);

constexpr uint32_t STATEM_BIT_WRITE_IN_PROGRESS = 0x80000000u;  // a mutated message is partly written
constexpr uint32_t STATEM_BIT_ACK_DUE = 0x40000000u;            // DTLS 1.3: write an ACK before reading on

struct SSL_STATEM {
    STATEM_MSG_FLOW flow;
    STATEM_WRITE_PHASE write_phase;
    STATEM_WORK_RESULT write_work;  // stage handed to the next pre-work or post-work
    STATEM_READ_STEP read_step;
    STATEM_WORK_RESULT read_work;  // stage handed to the next post-processing
    SSL_HANDSHAKE_STATE hand_state;
    SSL_HANDSHAKE_STATE request_state;  // HS_SW_HELLO_REQ when renegotiation was asked for
    SSL_HANDSHAKE_STATE ack_write_return_state;
    SSL_HANDSHAKE_STATE ack_read_return_state;
    SSL_HANDSHAKE_STATE deferred_write_state;
    int32_t in_handshake;  // change only through kvrl_statem_set_handshaking
    int32_t read_first_init;
    int32_t running;  // driver executions in progress
    int32_t cleanup_on_finish;
    int32_t cert_verify_skipped;
    int32_t use_timer;
    STATEM_MUTATE_HOOK mutate_hook;
    STATEM_MUTATE_DONE_HOOK mutate_done_hook;
    void *mutate_arg;
    uint32_t bits;  // STATEM_BIT_*
    // Cleared on reset and on the listener's cookie exchange.
    int32_t spare;
};

// ---- Extensions ----

// Row indices of the extension table.
enum SSL_EXT_INDEX : uint32_t {
    EXT_IDX_RENEGOTIATE = 0,
    EXT_IDX_SERVER_NAME = 1,
    EXT_IDX_MAX_FRAGMENT_LENGTH = 2,
    EXT_IDX_EMPTY_SLOT = 3,
    EXT_IDX_EC_POINT_FORMATS = 4,
    EXT_IDX_SUPPORTED_GROUPS = 5,
    EXT_IDX_SESSION_TICKET = 6,
    EXT_IDX_STATUS_REQUEST = 7,
    EXT_IDX_NEXT_PROTO_NEG = 8,
    EXT_IDX_ALPN = 9,
    EXT_IDX_USE_SRTP = 10,
    EXT_IDX_ENCRYPT_THEN_MAC = 11,
    EXT_IDX_SCT = 12,
    EXT_IDX_EXTENDED_MASTER_SECRET = 13,
    EXT_IDX_SIG_ALGS_CERT = 14,
    EXT_IDX_POST_HANDSHAKE_AUTH = 15,
    EXT_IDX_CLIENT_CERT_TYPE = 16,
    EXT_IDX_SERVER_CERT_TYPE = 17,
    EXT_IDX_SIG_ALGS = 18,
    EXT_IDX_SUPPORTED_VERSIONS = 19,
    EXT_IDX_PSK_KEX_MODES = 20,
    EXT_IDX_KEY_SHARE = 21,
    EXT_IDX_COOKIE = 22,
    EXT_IDX_CRYPTOPRO_BUG = 23,
    EXT_IDX_COMPRESS_CERTIFICATE = 24,
    EXT_IDX_EARLY_DATA = 25,
    EXT_IDX_CERTIFICATE_AUTHORITIES = 26,
    EXT_IDX_ECH = 27,
    EXT_IDX_ECH_OUTER_EXTENSIONS = 28,
    EXT_IDX_GREASE1 = 29,
    EXT_IDX_GREASE2 = 30,
    EXT_IDX_PSK = 31,
    EXT_IDX_COUNT = 32,
};

// Bits of ext_sent_flags, one byte per table row.
constexpr uint8_t EXT_FLAG_RECEIVED = 0x1;
constexpr uint8_t EXT_FLAG_SENT = 0x2;

// ---- Custom extensions ----

// The registrations of one certificate record.
struct SSL_CUSTOM_EXT_LIST {
    size_t count;
    SSL_CUSTOM_EXT *entries;
};

#endif  // KOVREL_SSL_STATEM_TYPES_H
