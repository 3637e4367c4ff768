// Test support: a QUIC channel that records the protocol errors raised on
// it (the first one counts, as on a real channel).  Link
// quic_test_channel.cpp once into a program that uses it.
#pragma once

#include <cstdint>
#include <string>

struct QUIC_CHANNEL {
    int raised = 0;  // calls seen
    uint64_t error_code = 0;
    uint64_t frame_type = 0;
    std::string reason;
    std::string src_file;
    std::string src_func;
    int is_server = 0;         // the role the transport reads
    int close_from_cause = 0;  // flushing shutdowns moved on to closing
};
