// QUIC version 1 frames (RFC 9000 section 19) and transport-parameter
// entries (RFC 9000 section 18): encoders onto a packet writer, decoders
// from a packet reader, and the names of frame types and transport errors.
//
// Nothing here raises an error.  Encoders return 1 (or the data area they
// reserve) and 0 (or null) when the writer has no room or a value is 2^62
// or more; a failed encoder may have written part of its frame, so callers
// write inside a sub-packet they can abandon.  Decoders take the reader at
// the frame's type and return 1 with the reader after the frame, or 0 with
// the reader and the record possibly partly advanced or filled.  Beyond the
// checks each one names, decoders test no protocol limits.
#pragma once

#include "quic_types.h"

#include "internal/core.h"
#include "internal/packet.h"

#include <cstddef>
#include <cstdint>

// Frame types.
enum : uint64_t {
    QUIC_FRAME_TYPE_PADDING = 0x00,
    QUIC_FRAME_TYPE_PING = 0x01,
    QUIC_FRAME_TYPE_ACK_WITHOUT_ECN = 0x02,
    QUIC_FRAME_TYPE_ACK_WITH_ECN = 0x03,
    QUIC_FRAME_TYPE_RESET_STREAM = 0x04,
    QUIC_FRAME_TYPE_STOP_SENDING = 0x05,
    QUIC_FRAME_TYPE_CRYPTO = 0x06,
    QUIC_FRAME_TYPE_NEW_TOKEN = 0x07,
    QUIC_FRAME_TYPE_STREAM = 0x08,
    QUIC_FRAME_TYPE_STREAM_FIN = 0x09,
    QUIC_FRAME_TYPE_STREAM_LEN = 0x0A,
    QUIC_FRAME_TYPE_STREAM_LEN_FIN = 0x0B,
    QUIC_FRAME_TYPE_STREAM_OFF = 0x0C,
    QUIC_FRAME_TYPE_STREAM_OFF_FIN = 0x0D,
    QUIC_FRAME_TYPE_STREAM_OFF_LEN = 0x0E,
    QUIC_FRAME_TYPE_STREAM_OFF_LEN_FIN = 0x0F,
    QUIC_FRAME_TYPE_MAX_DATA = 0x10,
    QUIC_FRAME_TYPE_MAX_STREAM_DATA = 0x11,
    QUIC_FRAME_TYPE_MAX_STREAMS_BIDI = 0x12,
    QUIC_FRAME_TYPE_MAX_STREAMS_UNI = 0x13,
    QUIC_FRAME_TYPE_DATA_BLOCKED = 0x14,
    QUIC_FRAME_TYPE_STREAM_DATA_BLOCKED = 0x15,
    QUIC_FRAME_TYPE_STREAMS_BLOCKED_BIDI = 0x16,
    QUIC_FRAME_TYPE_STREAMS_BLOCKED_UNI = 0x17,
    QUIC_FRAME_TYPE_NEW_CONN_ID = 0x18,
    QUIC_FRAME_TYPE_RETIRE_CONN_ID = 0x19,
    QUIC_FRAME_TYPE_PATH_CHALLENGE = 0x1A,
    QUIC_FRAME_TYPE_PATH_RESPONSE = 0x1B,
    QUIC_FRAME_TYPE_CONN_CLOSE_TRANSPORT = 0x1C,
    QUIC_FRAME_TYPE_CONN_CLOSE_APP = 0x1D,
    QUIC_FRAME_TYPE_HANDSHAKE_DONE = 0x1E,
};

// Bits of the STREAM types.
constexpr uint64_t QUIC_STREAM_FLAG_OFF = 0x04;
constexpr uint64_t QUIC_STREAM_FLAG_LEN = 0x02;
constexpr uint64_t QUIC_STREAM_FLAG_FIN = 0x01;

// Transport error codes (RFC 9000 section 20.1).
enum : uint64_t {
    QUIC_ERR_NO_ERROR = 0x00,
    QUIC_ERR_INTERNAL_ERROR = 0x01,
    QUIC_ERR_CONNECTION_REFUSED = 0x02,
    QUIC_ERR_FLOW_CONTROL_ERROR = 0x03,
    QUIC_ERR_STREAM_LIMIT_ERROR = 0x04,
    QUIC_ERR_STREAM_STATE_ERROR = 0x05,
    QUIC_ERR_FINAL_SIZE_ERROR = 0x06,
    QUIC_ERR_FRAME_ENCODING_ERROR = 0x07,
    QUIC_ERR_TRANSPORT_PARAMETER_ERROR = 0x08,
    QUIC_ERR_CONNECTION_ID_LIMIT_ERROR = 0x09,
    QUIC_ERR_PROTOCOL_VIOLATION = 0x0A,
    QUIC_ERR_INVALID_TOKEN = 0x0B,
    QUIC_ERR_APPLICATION_ERROR = 0x0C,
    QUIC_ERR_CRYPTO_BUFFER_EXCEEDED = 0x0D,
    QUIC_ERR_KEY_UPDATE_ERROR = 0x0E,
    QUIC_ERR_AEAD_LIMIT_REACHED = 0x0F,
    QUIC_ERR_NO_VIABLE_PATH = 0x10,
};

// The transport-parameter id of the preferred address.
constexpr uint64_t QUIC_TPARAM_PREFERRED_ADDR = 0x0D;

constexpr size_t QUIC_STATELESS_RESET_TOKEN_LEN = 16;
struct QUIC_STATELESS_RESET_TOKEN {
    uint8_t token[QUIC_STATELESS_RESET_TOKEN_LEN];
};

struct QUIC_ACK_RANGE {
    uint64_t start_pn, end_pn;  // both inclusive
};

struct QUIC_FRAME_ACK {
    QUIC_ACK_RANGE *ranges;     // highest first
    size_t range_count;         // on decode: the capacity going in, the count filled coming out
    KVRL_TIME_VALUE ack_delay;  // nanoseconds
    uint64_t ect0, ect1, ecn_ce;
    unsigned int ecn_present : 1;
};

struct QUIC_FRAME_STREAM {
    uint64_t stream_id;
    uint64_t offset;
    uint64_t length;
    const uint8_t *data;
    unsigned int has_explicit_length : 1;
    unsigned int is_fin : 1;
};

struct QUIC_FRAME_CRYPTO {
    uint64_t offset;
    uint64_t length;
    const uint8_t *data;
};

struct QUIC_FRAME_RESET_STREAM {
    uint64_t stream_id;
    uint64_t app_error_code;
    uint64_t final_size;
};

struct QUIC_FRAME_STOP_SENDING {
    uint64_t stream_id;
    uint64_t app_error_code;
};

struct QUIC_FRAME_NEW_CONN_ID {
    uint64_t seq_num;
    uint64_t retire_prior_to;
    QUIC_CONN_ID conn_id;
    QUIC_STATELESS_RESET_TOKEN reset_token;
};

struct QUIC_FRAME_CONN_CLOSE {
    unsigned int is_app : 1;
    uint64_t error_code;
    uint64_t frame_type;  // transport form only
    const char *reason;
    size_t reason_length;
};

struct QUIC_PREFERRED_ADDR {
    uint16_t ipv4_port;
    uint16_t ipv6_port;
    uint8_t ipv4_address[4];
    uint8_t ipv6_address[16];
    QUIC_STATELESS_RESET_TOKEN reset_token;
    QUIC_CONN_ID conn_id;
};

// Names of frame types and transport error codes; null outside the tables.
const char *kvrl_quic_frame_type_to_string(uint64_t frame_type);
const char *kvrl_quic_err_to_string(uint64_t error_code);

// Encoders.
int kvrl_quic_wire_write_padding(KVRL_PKT_WRITER *pkt, size_t num_bytes);
int kvrl_quic_wire_write_frame_ping(KVRL_PKT_WRITER *pkt);
int kvrl_quic_wire_write_frame_ack(KVRL_PKT_WRITER *pkt, uint32_t ack_delay_exponent, const QUIC_FRAME_ACK *ack);
int kvrl_quic_wire_write_frame_reset_stream(KVRL_PKT_WRITER *pkt, const QUIC_FRAME_RESET_STREAM *f);
int kvrl_quic_wire_write_frame_stop_sending(KVRL_PKT_WRITER *pkt, const QUIC_FRAME_STOP_SENDING *f);
int kvrl_quic_wire_write_frame_crypto_header(KVRL_PKT_WRITER *pkt, const QUIC_FRAME_CRYPTO *f);
// The data area (data copied into it when given), or null.
void *kvrl_quic_wire_write_frame_crypto(KVRL_PKT_WRITER *pkt, const QUIC_FRAME_CRYPTO *f);
int kvrl_quic_wire_write_frame_new_token(KVRL_PKT_WRITER *pkt, const uint8_t *token, size_t token_len);
int kvrl_quic_wire_write_frame_stream_header(KVRL_PKT_WRITER *pkt, const QUIC_FRAME_STREAM *f);
void *kvrl_quic_wire_write_frame_stream(KVRL_PKT_WRITER *pkt, const QUIC_FRAME_STREAM *f);
int kvrl_quic_wire_write_frame_max_data(KVRL_PKT_WRITER *pkt, uint64_t max_data);
int kvrl_quic_wire_write_frame_max_stream_data(KVRL_PKT_WRITER *pkt, uint64_t stream_id, uint64_t max_data);
int kvrl_quic_wire_write_frame_max_streams(KVRL_PKT_WRITER *pkt, int is_uni, uint64_t max_streams);
int kvrl_quic_wire_write_frame_data_blocked(KVRL_PKT_WRITER *pkt, uint64_t max_data);
int kvrl_quic_wire_write_frame_stream_data_blocked(KVRL_PKT_WRITER *pkt, uint64_t stream_id, uint64_t max_data);
int kvrl_quic_wire_write_frame_streams_blocked(KVRL_PKT_WRITER *pkt, int is_uni, uint64_t max_streams);
int kvrl_quic_wire_write_frame_new_conn_id(KVRL_PKT_WRITER *pkt, const QUIC_FRAME_NEW_CONN_ID *f);
int kvrl_quic_wire_write_frame_retire_conn_id(KVRL_PKT_WRITER *pkt, uint64_t seq_num);
int kvrl_quic_wire_write_frame_path_challenge(KVRL_PKT_WRITER *pkt, uint64_t data);
int kvrl_quic_wire_write_frame_path_response(KVRL_PKT_WRITER *pkt, uint64_t data);
int kvrl_quic_wire_write_frame_conn_close(KVRL_PKT_WRITER *pkt, const QUIC_FRAME_CONN_CLOSE *f);
int kvrl_quic_wire_write_frame_handshake_done(KVRL_PKT_WRITER *pkt);

// Header sizes for the packetiser; 0 when a value cannot be encoded.
size_t kvrl_quic_wire_crypto_header_len(const QUIC_FRAME_CRYPTO *f);
size_t kvrl_quic_wire_stream_header_len(const QUIC_FRAME_STREAM *f);

// Decoders.
int kvrl_quic_wire_read_frame_ping(KVRL_PKT_READER *pkt);
// total_ranges (when given) receives the frame's number of ranges, however
// many the record's capacity let it store.
int kvrl_quic_wire_read_frame_ack(KVRL_PKT_READER *pkt, uint32_t ack_delay_exponent, QUIC_FRAME_ACK *ack,
                                  uint64_t *total_ranges);
int kvrl_quic_wire_read_frame_reset_stream(KVRL_PKT_READER *pkt, QUIC_FRAME_RESET_STREAM *f);
int kvrl_quic_wire_read_frame_stop_sending(KVRL_PKT_READER *pkt, QUIC_FRAME_STOP_SENDING *f);
int kvrl_quic_wire_read_frame_crypto(KVRL_PKT_READER *pkt, int nodata, QUIC_FRAME_CRYPTO *f);
int kvrl_quic_wire_read_frame_new_token(KVRL_PKT_READER *pkt, const uint8_t **token, size_t *token_len);
int kvrl_quic_wire_read_frame_stream(KVRL_PKT_READER *pkt, int nodata, QUIC_FRAME_STREAM *f);
int kvrl_quic_wire_read_frame_max_data(KVRL_PKT_READER *pkt, uint64_t *max_data);
int kvrl_quic_wire_read_frame_max_stream_data(KVRL_PKT_READER *pkt, uint64_t *stream_id, uint64_t *max_data);
int kvrl_quic_wire_read_frame_max_streams(KVRL_PKT_READER *pkt, uint64_t *max_streams);
int kvrl_quic_wire_read_frame_data_blocked(KVRL_PKT_READER *pkt, uint64_t *max_data);
int kvrl_quic_wire_read_frame_stream_data_blocked(KVRL_PKT_READER *pkt, uint64_t *stream_id, uint64_t *max_data);
int kvrl_quic_wire_read_frame_streams_blocked(KVRL_PKT_READER *pkt, uint64_t *max_streams);
int kvrl_quic_wire_read_frame_new_conn_id(KVRL_PKT_READER *pkt, QUIC_FRAME_NEW_CONN_ID *f);
int kvrl_quic_wire_read_frame_retire_conn_id(KVRL_PKT_READER *pkt, uint64_t *seq_num);
int kvrl_quic_wire_read_frame_path_challenge(KVRL_PKT_READER *pkt, uint64_t *data);
int kvrl_quic_wire_read_frame_path_response(KVRL_PKT_READER *pkt, uint64_t *data);
int kvrl_quic_wire_read_frame_conn_close(KVRL_PKT_READER *pkt, QUIC_FRAME_CONN_CLOSE *f);
int kvrl_quic_wire_read_frame_handshake_done(KVRL_PKT_READER *pkt);

// The next frame type without taking it; *was_minimal (when given) is 1
// when it used the shortest encoding (RFC 9000 section 12.4).
int kvrl_quic_wire_peek_frame_type(const KVRL_PKT_READER *pkt, uint64_t *type, int *was_minimal);
int kvrl_quic_wire_read_frame_type(KVRL_PKT_READER *pkt, uint64_t *type);
// Takes the run of zero bytes at the reader's position; returns its length.
size_t kvrl_quic_wire_skip_padding(KVRL_PKT_READER *pkt);
// The number of ranges of the next ACK frame, without taking it.
int kvrl_quic_wire_peek_ack_range_count(const KVRL_PKT_READER *pkt, uint64_t *total_ranges);
int kvrl_quic_frame_ack_contains_pn(const QUIC_FRAME_ACK *ack, uint64_t pn);

// Transport-parameter entries: id, length, value.
// Where the value lies (for length 0 the writer's position), or null.
uint8_t *kvrl_quic_wire_write_tparam_bytes(KVRL_PKT_WRITER *pkt, uint64_t id, const uint8_t *value, size_t value_len);
int kvrl_quic_wire_write_tparam_int(KVRL_PKT_WRITER *pkt, uint64_t id, uint64_t value);
int kvrl_quic_wire_write_tparam_conn_id(KVRL_PKT_WRITER *pkt, uint64_t id, const QUIC_CONN_ID *cid);
int kvrl_quic_wire_peek_tparam_id(const KVRL_PKT_READER *pkt, uint64_t *id);
const uint8_t *kvrl_quic_wire_read_tparam_bytes(KVRL_PKT_READER *pkt, uint64_t *id, size_t *len);
int kvrl_quic_wire_read_tparam_int(KVRL_PKT_READER *pkt, uint64_t *id, uint64_t *value);
int kvrl_quic_wire_read_tparam_conn_id(KVRL_PKT_READER *pkt, uint64_t *id, QUIC_CONN_ID *cid);
int kvrl_quic_wire_read_tparam_preferred_addr(KVRL_PKT_READER *pkt, QUIC_PREFERRED_ADDR *pa);
