// Test support shared by the digest families: a uniform adapter over
// init/update/final, the reader of test/vectors/digests/known_answers.txt,
// and the properties every streaming digest must have.
#pragma once

#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/pattern.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace kvrl_test {

// Where a context of the block-buffer digests keeps the message bytes it
// has not compressed yet: its block buffer and the fill count.  All zero
// for a context without them.
struct PendingBytes {
    size_t block_offset = 0;
    size_t block_size = 0;
    size_t fill_offset = 0;
};

// One digest as the tests drive it.  The context is a byte buffer, since
// the contexts are plain records that may be copied byte for byte.
struct DigestImpl {
    const char *name;
    size_t ctx_size;
    size_t out_len;
    void (*init)(void *ctx);
    void (*update)(void *ctx, const uint8_t *p, size_t n);
    int (*final)(uint8_t *out, void *ctx);
    PendingBytes pending{};

    std::vector<uint8_t> digest(const std::vector<uint8_t> &msg) const {
        std::vector<uint8_t> ctx(ctx_size), out(out_len);
        init(ctx.data());
        update(ctx.data(), msg.data(), msg.size());
        EXPECT_EQ(1, final(out.data(), ctx.data()));
        return out;
    }
};

template <class Ctx>
constexpr PendingBytes pending_bytes_of() {
    if constexpr (requires(Ctx c) {
                      c.block[0];
                      c.fill;
                  }) {
        static_assert(sizeof(Ctx::fill) == sizeof(uint32_t));
        return {offsetof(Ctx, block), sizeof(Ctx::block), offsetof(Ctx, fill)};
    } else {
        return {};
    }
}

template <class Ctx, auto Init, auto Update, auto Final>
DigestImpl make_digest(const char *name, size_t out_len) {
    return DigestImpl{
        name,
        sizeof(Ctx),
        out_len,
        [](void *c) { Init(static_cast<Ctx *>(c)); },
        [](void *c, const uint8_t *p, size_t n) { Update(static_cast<Ctx *>(c), p, n); },
        [](uint8_t *out, void *c) { return static_cast<int>(Final(out, static_cast<Ctx *>(c))); },
        pending_bytes_of<Ctx>(),
    };
}

inline std::ostream &operator<<(std::ostream &os, const DigestImpl &d) { return os << d.name; }

struct KnownAnswer {
    std::string algorithm;
    std::vector<uint8_t> message;
    std::string digest;  // lower-case hex
    std::string label;
};

// Reads known_answers.txt: "<algorithm> <message> <digest>" with a message
// "text", N*"text" or hex:<bytes>.
inline std::vector<KnownAnswer> known_answers(const std::string &algorithm) {
    std::ifstream in(vector_path("digests/known_answers.txt"));
    EXPECT_TRUE(in.good()) << "known_answers.txt is missing";
    std::vector<KnownAnswer> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const size_t sp = line.find(' ');
        const size_t last = line.rfind(' ');
        if (line.substr(0, sp) != algorithm) {
            continue;
        }
        std::string msg = line.substr(sp + 1, last - sp - 1);
        KnownAnswer ka{algorithm, {}, line.substr(last + 1), msg.substr(0, 40)};
        if (msg.rfind("hex:", 0) == 0) {
            ka.message = from_hex(msg.substr(4));
        } else {
            size_t times = 1;
            if (const size_t star = msg.find('*'); star != std::string::npos && msg[0] != '"') {
                times = std::stoul(msg.substr(0, star));
                msg = msg.substr(star + 1);
            }
            const std::string text = msg.substr(1, msg.size() - 2);
            for (size_t i = 0; i < times; ++i) {
                ka.message.insert(ka.message.end(), text.begin(), text.end());
            }
        }
        out.push_back(std::move(ka));
    }
    EXPECT_FALSE(out.empty()) << "no known answers for " << algorithm;
    return out;
}

// The byte-aligned records of an XKCP ShortMsgKAT file ("Len = / Msg = /
// MD = or Squeezed ="), file name after "ShortMsgKAT_" without ".txt".
struct XkcpRecord {
    std::vector<uint8_t> message;
    std::vector<uint8_t> output;
};

inline std::vector<XkcpRecord> xkcp_short_messages(const std::string &file) {
    std::ifstream in(vector_path("xkcp/ShortMsgKAT_" + file + ".txt"));
    EXPECT_TRUE(in.good()) << file << " is missing";
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    const std::regex rec(R"(Len = (\d+)\nMsg = ([0-9A-F]+)\n(?:MD|Squeezed) = ([0-9A-F]+))");
    std::vector<XkcpRecord> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), rec); it != std::sregex_iterator(); ++it) {
        XkcpRecord r{from_hex((*it)[2]), from_hex((*it)[3])};
        r.message.resize(std::stoul((*it)[1]) / 8);
        out.push_back(std::move(r));
    }
    EXPECT_FALSE(out.empty()) << "no records in " << file;
    return out;
}

// ACVP files give numbers as strings in some releases and as numbers in others.
inline long long number_of(const Json &v) { return v.kind() == Json::Kind::String ? std::stoll(v.str()) : v.integer(); }

// The streaming properties of a digest: known answers, any split of the
// input, a byte copy of a context in the middle, an init over a record
// that held other bytes, input at an odd address across a page boundary,
// and zero-length updates.
inline void check_known_answers(const DigestImpl &d, const char *algorithm) {
    for (const auto &ka : known_answers(algorithm)) {
        EXPECT_EQ(ka.digest, to_hex(d.digest(ka.message))) << d.name << " of " << ka.label;
    }
}

inline void check_streaming(const DigestImpl &d) {
    const std::vector<uint8_t> msg = pattern(700);
    const std::vector<uint8_t> want = d.digest(msg);
    // Pieces of every size from 1 to 200 bytes.
    for (size_t piece = 1; piece <= 200; ++piece) {
        std::vector<uint8_t> ctx(d.ctx_size), out(d.out_len);
        d.init(ctx.data());
        for (size_t off = 0; off < msg.size(); off += piece) {
            d.update(ctx.data(), msg.data() + off, std::min(piece, msg.size() - off));
        }
        ASSERT_EQ(1, d.final(out.data(), ctx.data()));
        ASSERT_EQ(to_hex(want), to_hex(out)) << d.name << " in pieces of " << piece;
    }
    // A byte copy of a context carries on like the original.
    {
        std::vector<uint8_t> ctx(d.ctx_size), out1(d.out_len), out2(d.out_len);
        d.init(ctx.data());
        d.update(ctx.data(), msg.data(), 333);
        std::vector<uint8_t> copy = ctx;
        d.update(ctx.data(), msg.data() + 333, msg.size() - 333);
        d.update(copy.data(), msg.data() + 333, msg.size() - 333);
        d.final(out1.data(), ctx.data());
        d.final(out2.data(), copy.data());
        EXPECT_EQ(to_hex(want), to_hex(out1));
        EXPECT_EQ(to_hex(want), to_hex(out2)) << d.name << " copied context";
    }
    // An init over a record that held other bytes (a used context, or
    // memory never cleared) starts afresh.
    for (size_t len : {size_t{0}, size_t{5}, size_t{55}, size_t{56}, size_t{63}, size_t{64}, size_t{130}}) {
        std::vector<uint8_t> ctx(d.ctx_size, 0xa5), out(d.out_len);
        d.init(ctx.data());
        d.update(ctx.data(), msg.data(), len);
        ASSERT_EQ(1, d.final(out.data(), ctx.data()));
        const std::vector<uint8_t> part(msg.begin(), msg.begin() + static_cast<long>(len));
        EXPECT_EQ(to_hex(d.digest(part)), to_hex(out)) << d.name << " initialised over other bytes, " << len;
    }
    // Other bytes behind the fill count (a state restored from its
    // serialised form, which carries the whole buffer) do not reach the
    // digest: the final zeroes what follows its padding byte.
    if (const PendingBytes &p = d.pending; p.block_size != 0) {
        for (size_t len : {size_t{1}, size_t{20}, p.block_size - 9, p.block_size - 8, p.block_size + 3}) {
            std::vector<uint8_t> ctx(d.ctx_size), out(d.out_len);
            d.init(ctx.data());
            d.update(ctx.data(), msg.data(), len);
            uint32_t fill = 0;
            std::memcpy(&fill, ctx.data() + p.fill_offset, sizeof fill);
            std::memset(ctx.data() + p.block_offset + fill, 0xa5, p.block_size - fill);
            ASSERT_EQ(1, d.final(out.data(), ctx.data()));
            const std::vector<uint8_t> part(msg.begin(), msg.begin() + static_cast<long>(len));
            EXPECT_EQ(to_hex(d.digest(part)), to_hex(out)) << d.name << " with other bytes behind " << len;
        }
    }
    // A zero-length update with a null pointer changes nothing.
    {
        std::vector<uint8_t> ctx(d.ctx_size);
        d.init(ctx.data());
        d.update(ctx.data(), msg.data(), 17);
        const std::vector<uint8_t> before = ctx;
        d.update(ctx.data(), nullptr, 0);
        EXPECT_EQ(before, ctx) << d.name << " zero-length update";
    }
    // Input at odd addresses whose blocks straddle a 4096-byte boundary.
    {
        std::vector<uint8_t> big(3 * 4096 + 64);
        uint8_t *page = big.data() + (4096 - reinterpret_cast<uintptr_t>(big.data()) % 4096);
        const std::vector<uint8_t> data = pattern(1500, 7);
        const std::vector<uint8_t> aligned = d.digest(data);
        for (size_t before : {1u, 3u, 61u, 127u, 130u}) {
            uint8_t *p = page + 4096 - before;
            std::memcpy(p, data.data(), data.size());
            std::vector<uint8_t> ctx(d.ctx_size), out(d.out_len);
            d.init(ctx.data());
            d.update(ctx.data(), p, data.size());
            d.final(out.data(), ctx.data());
            EXPECT_EQ(to_hex(aligned), to_hex(out)) << d.name << " at " << before << " bytes before a page";
        }
    }
}

// A final leaves none of the message bytes it buffered in the context:
// the fill count is 0 and the block buffer all zero, after messages that
// leave one byte, half a block, a block less one (a final over two blocks)
// and more than a block pending.
// The 64-byte-block finals set the fill count to 0; the SHA-512 and MDC2
// finals leave it as it stands (keeps_fill).  Every final wipes the buffer.
inline void check_final_clears_block(const DigestImpl &d, bool keeps_fill = false) {
    const PendingBytes &p = d.pending;
    ASSERT_NE(0u, p.block_size) << d.name << " keeps no block buffer";
    const std::vector<uint8_t> msg = pattern(3 * p.block_size, 0x5a);
    for (size_t len : {size_t{1}, p.block_size / 2, p.block_size - 1, p.block_size + p.block_size / 2 + 1}) {
        std::vector<uint8_t> ctx(d.ctx_size), out(d.out_len);
        d.init(ctx.data());
        d.update(ctx.data(), msg.data(), len);
        uint32_t fill = 0;
        std::memcpy(&fill, ctx.data() + p.fill_offset, sizeof fill);
        ASSERT_NE(0u, fill) << d.name << " buffers nothing after " << len << " bytes";
        const uint32_t fill_before = fill;
        ASSERT_EQ(1, d.final(out.data(), ctx.data()));
        std::memcpy(&fill, ctx.data() + p.fill_offset, sizeof fill);
        EXPECT_EQ(keeps_fill ? fill_before : 0u, fill) << d.name << " after " << len << " bytes";
        const auto block = ctx.begin() + static_cast<long>(p.block_offset);
        EXPECT_EQ(std::vector<uint8_t>(p.block_size, 0),
                  std::vector<uint8_t>(block, block + static_cast<long>(p.block_size)))
            << d.name << " after " << len << " bytes";
    }
}

}  // namespace kvrl_test
