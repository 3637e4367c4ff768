// QUIC transport machinery: the types every part of it shares (connection
// ids, packet types, encryption levels and packet-number spaces).  Later
// parts of the transport add theirs here.
#pragma once

#include <cstddef>
#include <cstdint>

// Connection ids (RFC 9000 section 5.1): at most 20 bytes in version 1.
constexpr size_t QUIC_MAX_CONN_ID_LEN = 20;

struct QUIC_CONN_ID {
    uint8_t id_length;                       // 0 to QUIC_MAX_CONN_ID_LEN
    uint8_t id_bytes[QUIC_MAX_CONN_ID_LEN];  // the first id_length are the id
};

// Equal when the lengths and the used bytes are.
bool kvrl_quic_conn_id_eq(const QUIC_CONN_ID *a, const QUIC_CONN_ID *b);

// Packet types of QUIC_PACKET_HEADER::packet_type.
enum : uint8_t {
    QUIC_PACKET_TYPE_INITIAL = 1,
    QUIC_PACKET_TYPE_0RTT = 2,
    QUIC_PACKET_TYPE_HANDSHAKE = 3,
    QUIC_PACKET_TYPE_RETRY = 4,
    QUIC_PACKET_TYPE_1RTT = 5,
    QUIC_PACKET_TYPE_VERSION_NEG = 6,
};

// The only version this library speaks, and the value of Version Negotiation.
constexpr uint32_t QUIC_VERSION_NONE = 0;
constexpr uint32_t QUIC_VERSION_1 = 1;

// The smallest datagram a client's Initial travels in (RFC 9000 section
// 14.1), and so the smallest payload size a path must carry.
constexpr size_t QUIC_MIN_INITIAL_DGRAM_LEN = 1200;

// No stream byte lies at 2^62 or beyond (RFC 9000 section 19.8).
constexpr uint64_t QUIC_MAX_STREAM_OFFSET = uint64_t(1) << 62;

// Times are nanoseconds; 0 is "none" or "now", all ones is "never".  Sums
// and products saturate at "never", differences at 0.
constexpr uint64_t KVRL_TIME_INFINITE = ~uint64_t(0);
constexpr uint64_t KVRL_TIME_MS = 1000000;

constexpr uint64_t kvrl_time_add(uint64_t a, uint64_t b) {
    return a > KVRL_TIME_INFINITE - b ? KVRL_TIME_INFINITE : a + b;
}
constexpr uint64_t kvrl_time_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
constexpr uint64_t kvrl_time_mul(uint64_t a, uint64_t m) {
    return m != 0 && a > KVRL_TIME_INFINITE / m ? KVRL_TIME_INFINITE : a * m;
}
constexpr uint64_t kvrl_time_min(uint64_t a, uint64_t b) { return a < b ? a : b; }
constexpr uint64_t kvrl_time_max(uint64_t a, uint64_t b) { return a > b ? a : b; }
