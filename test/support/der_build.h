// Test support: what a DER build writes, checked against its own count.
#pragma once

#include <gtest/gtest.h>

#include "test/support/json.h"

#include "internal/packet.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kvrl_test {

using DerBuild = std::function<bool(KVRL_PKT_WRITER *)>;

// Runs a build on a backward writer and returns the encoding in hex, or
// "fail"; the same build on a backward counting writer must count exactly
// as many bytes.
inline std::string der_of(const DerBuild &build) {
    std::vector<uint8_t> out(1024, 0xEE);
    KVRL_PKT_WRITER w{};
    EXPECT_EQ(1, kvrl_pkt_writer_init_backward(&w, out.data(), out.size()));
    if (!build(&w) || !kvrl_pkt_writer_finish(&w)) {
        kvrl_pkt_writer_discard(&w);
        return "fail";
    }
    const std::string hex = to_hex(out.data() + out.size() - w.written, w.written);
    KVRL_PKT_WRITER c{};
    EXPECT_EQ(1, kvrl_pkt_writer_init_counting_backward(&c));
    EXPECT_TRUE(build(&c));
    size_t counted = 0;
    EXPECT_EQ(1, kvrl_pkt_writer_total(&c, &counted));
    EXPECT_EQ(w.written, counted) << hex;
    EXPECT_EQ(1, kvrl_pkt_writer_finish(&c));
    return hex;
}

}  // namespace kvrl_test
