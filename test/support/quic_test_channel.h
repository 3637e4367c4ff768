// Test support: a QUIC channel that records what the transport calls on it:
// the protocol errors raised (the first one counts, as on a real channel),
// the streams the peer opens (given buffers and flow control, and queued
// for acceptance as a real channel does), and the frames handed over.  It
// also holds the depacketiser's view of a channel (`depack`), which a test
// wires to its own stream map, ACK manager and flow controllers.  Link
// quic_test_channel.cpp once into a program that uses it.
#pragma once

#include "ssl/quic/quic_rx_depack.h"

#include <cstdint>
#include <string>
#include <vector>

struct QUIC_CHANNEL {
    int raised = 0;  // calls seen
    uint64_t error_code = 0;
    uint64_t frame_type = 0;
    std::string reason;
    std::string src_file;
    std::string src_func;
    int is_server = 0;         // the role the transport reads
    int close_from_cause = 0;  // flushing shutdowns moved on to closing

    QUIC_CHANNEL_DEPACK depack{};
    // What peer-opened streams get (set by the test when it uses them).
    QUIC_TXFC *conn_txfc = nullptr;
    QUIC_RXFC *conn_rxfc = nullptr;
    SFRAME_LIMITS *limits = nullptr;
    uint64_t stream_window = 1 << 16;
    bool fail_new_stream = false;
    std::vector<uint64_t> remote_streams;  // ids in creation order

    int new_conn_ids = 0;
    std::vector<uint64_t> remote_close_codes;
    int handshake_confirmed = 0;
};
